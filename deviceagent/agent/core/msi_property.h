// One property of an installer package's Property table.
#pragma once

#include <string>

// 0 with the property's value, or 70001 (logged) when the package cannot be
// read or has no such property. The name is handed to the query as a bound
// parameter, never as part of its text.
int getPropFromMSI(const wchar_t* packagePath, const wchar_t* propertyName, std::wstring& value);
