#pragma once
// Registry keys that several directories open. One spelling each.

// The agent's own key (values, the stored configuration, its subkeys).
inline constexpr const wchar_t* kAgentRegistryKey = L"SOFTWARE\\Halvorn\\Guardline\\Device Agent";
// The product key above it (features, modules, uninstall tokens, watchdog).
inline constexpr const wchar_t* kProductRegistryKey = L"SOFTWARE\\Halvorn\\Guardline";
