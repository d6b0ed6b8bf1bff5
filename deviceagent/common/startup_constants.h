// Constant texts shared by the inventory, the path helpers and the client
// authentication.
#pragma once

// Defaults of the inventory's values.
inline constexpr wchar_t g_notAvailableW[] = L"Not Available";
inline constexpr char g_notAvailableA[] = "Not Available";
inline constexpr char g_defaultUserNameA[] = "ntlocal";
inline constexpr wchar_t g_defaultVersionPatchW[] = L"0";
inline constexpr wchar_t g_defaultInstalledModeW[] = L"0";

// Authentication-type names of the client authentication.
inline constexpr char g_authTypeDeviceA[] = "device";
inline constexpr char g_authTypeUserA[] = "user";

// Path components and separators of the path helpers.
inline constexpr wchar_t g_currentFolderW[] = L".";
inline constexpr wchar_t g_parentFolderW[] = L"..";
inline constexpr wchar_t g_pathSeparatorsW[] = L"\\/";
