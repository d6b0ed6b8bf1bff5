// What the agent core asks of software deployment to finish an upgrade: a
// restart of the computer.
#pragma once

// Starts a restart of the computer without message or delay, forcing
// applications closed: 0 ("Restart: Initiate of computer restart done"), or
// 70001.
int initComputerRestart();
