// What the stand-in of the operations manager's protocol services was handed,
// and what it answers. Process-wide, like the manager; guarded by the
// operations lock.
#pragma once

#include <string>
#include <vector>

#include "pushops/operation.h"

namespace hvda::fakes {

struct FakeOperationsManagerState {
  // Every get-actions answer text, in order.
  std::vector<std::string> actionAnswers;
  // The result of HandleGetActionsResponse (-1: not taken).
  int actionsResult = 0;
  // What GetUpdatesForServer hands out (each call the same records).
  std::vector<OperationStatusRecord> updates;
  // The identifier lists of HandleSetActionsStatusResponse, one per call.
  std::vector<std::vector<std::wstring>> sentIds;
};

// A copy taken under the lock.
FakeOperationsManagerState fakeOperationsManager();
void setFakeOperationsManager(const FakeOperationsManagerState& state);
// Empties the record and clears the manager's failed-send flag.
void resetFakeOperationsManager();

}  // namespace hvda::fakes
