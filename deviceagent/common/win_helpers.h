// Stateless helpers over the Windows API: GUID text, error texts, text
// conversion and splitting, paths, environment, temporary names, INI files,
// string resources and registry enumeration and reads.
//
// Failures show in one of three ways, fixed per helper: a Win32 result (0 for
// success), an empty result, or a std::runtime_error with a fixed text (only
// ReadGuid, FileExists and GetWorkingDirectory throw).
#pragma once

#include <istream>
#include <list>
#include <ostream>
#include <string>
#include <vector>

#include "platform/win32.h"

// ---- text and errors -----------------------------------------------------------
std::wistream& ReadGuid(std::wistream& in, GUID& guid);
std::wostream& WriteGuid(std::wostream& out, const GUID& guid);

std::wstring HResultText(const std::wstring& prefix, HRESULT hr);
std::string HResultTextNarrow(const std::wstring& prefix, HRESULT hr);
std::wstring Win32ErrorText(const std::wstring& prefix, DWORD error);
std::wstring SystemMessageText(DWORD number);
std::wstring LastErrorText();

std::wstring ToWide(const std::string& text);
std::wstring ToWide(const char* text);
std::string ToNarrow(const std::wstring& text);
std::string ToNarrow(const wchar_t* text);
std::string ToNarrow(const CComBSTR& text);
std::wstring FromComString(const CComBSTR& text);
std::wstring FromComString(const wchar_t* text);

std::vector<std::wstring> SplitString(const std::wstring& text, const std::wstring& delimiters);

// ---- files, folders and paths ----------------------------------------------------
bool FileExists(const std::wstring& path);
void AddBackslash(std::wstring& path);
std::wstring ModuleFileName(HMODULE module = nullptr);
std::wstring ModuleFolder(HMODULE module = nullptr);
std::wstring GetWorkingDirectory();
std::wstring FileTitle(const std::wstring& path);
std::wstring FileExtension(const std::wstring& path);
std::wstring FileNameOfPath(const std::wstring& path);
std::wstring FolderOfPath(const std::wstring& path);
void SplitPath(const std::wstring& path, std::wstring& drive, std::wstring& folder, std::wstring& name,
               std::wstring& extension);
void MakePath(std::wstring& path, const std::wstring& drive, const std::wstring& folder, const std::wstring& name,
              const std::wstring& extension);
bool IsDotOrDotDot(const std::wstring& name);
bool IsValidFileName(const std::wstring& name);
bool IsValidPath(const std::wstring& path);
DWORD ExpandEnvironment(const std::wstring& text, std::wstring& output);
DWORD EnvironmentVariable(const std::wstring& name, std::wstring& output);
DWORD LongPathName(const std::wstring& path, std::wstring& output, bool keepInputOnFailure);
DWORD ShortPathName(const std::wstring& path, std::wstring& output);
std::wstring SystemFolder();
UINT TempFileName(const std::wstring& prefix, UINT unique, std::wstring& output);
UINT TempFileNameIn(const std::wstring& folder, const std::wstring& prefix, UINT unique, std::wstring& output);

// ---- INI files, resources and registry ---------------------------------------------
DWORD IniSectionNames(const std::wstring& file, std::list<std::wstring>& names);
DWORD IniSection(const std::wstring& section, const std::wstring& file, std::list<std::wstring>& lines);
DWORD IniString(const std::wstring& section, const std::wstring& key, const std::wstring& defaultValue,
                const std::wstring& file, std::wstring& output);
std::wstring LoadResourceString(HINSTANCE module, UINT id);
LONG EnumSubkeyName(HKEY key, DWORD index, std::wstring& output);
LONG EnumValueName(HKEY key, DWORD index, std::wstring& output);
LONG QueryStringValue(HKEY key, const std::wstring& name, DWORD& type, std::wstring& output);
LONG QueryDefaultValue(HKEY key, const std::wstring& subkey, std::wstring& output);
void MultiStringToList(const wchar_t* buffer, size_t length, std::list<std::wstring>& list);
