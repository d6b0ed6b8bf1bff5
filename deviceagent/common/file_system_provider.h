// The few file-system operations of their users behind an interface, so that
// those users can run against another implementation in tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/stelvane_log.h"

namespace hvda {

class IFileSystemProvider {
 public:
  virtual ~IFileSystemProvider() = default;
  // The file's bytes, read while no one else may open it; empty on failure.
  virtual std::vector<uint8_t> read_file_exclusive(const std::wstring& path) = 0;
  // The full path of every entry of the folder (not recursive); empty when it
  // cannot be listed.
  virtual std::vector<std::wstring> list_directory(const std::wstring& folder) = 0;
  virtual bool remove_file(const std::wstring& path) = 0;
  // The Windows folder ending in a separator, or empty on failure.
  virtual std::wstring get_windows_directory() = 0;
  virtual bool directory_exists(const std::wstring& path) = 0;
  // True for a file or a folder.
  virtual bool file_exists(const std::wstring& path) = 0;
  // Copies the file into the folder unless a file of its name is there already;
  // on success `path` becomes the path in the folder.
  virtual bool copy_file_to_folder(std::wstring& path, const std::wstring& folder) = 0;
};

class FileSystemProvider : public IFileSystemProvider {
 public:
  // Without a log function, failures are printed to the standard output.
  explicit FileSystemProvider(LogCallback logFunction = nullptr) : m_log(logFunction) {}

  std::vector<uint8_t> read_file_exclusive(const std::wstring& path) override;
  std::vector<std::wstring> list_directory(const std::wstring& folder) override;
  bool remove_file(const std::wstring& path) override;
  std::wstring get_windows_directory() override;
  bool directory_exists(const std::wstring& path) override;
  bool file_exists(const std::wstring& path) override;
  bool copy_file_to_folder(std::wstring& path, const std::wstring& folder) override;

 private:
  void report(const char* operation, const wchar_t* format, ...) const;

  LogCallback m_log;
};

}  // namespace hvda
