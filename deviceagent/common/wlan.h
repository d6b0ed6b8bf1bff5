// Whether the wireless interface is connected to one of a list of networks.
#pragma once

// `ssids`: ANSI network names separated by ";" (empty names skipped). True when
// the first wireless interface is connected to a network whose SSID is a prefix
// of one of the names (the whole SSID, never an empty one).
bool isConnectedToSsid(const char* ssids);
