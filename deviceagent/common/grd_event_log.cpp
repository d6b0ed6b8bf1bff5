#include "common/grd_event_log.h"

namespace {
const char kFieldSeparator = '\x1E';
}

CGrdEventLog::CGrdEventLog(int32_t eventId) : eventId(eventId) {}

CGrdEventLog::CGrdEventLog(int32_t eventId, const std::string& headerValue)
    : eventId(eventId), headerValue(headerValue) {}

std::string CGrdEventLog::composeRecord(const std::vector<std::string>& fields) const {
  std::string text = std::to_string(static_cast<uint32_t>(eventId));
  for (const std::string& field : fields) {
    text += kFieldSeparator;
    text += field;
  }
  return text;
}

std::string CGrdEventLog::buildRecord() const {
  std::vector<std::string> fields;
  addHeaderFields(fields);
  addBodyFields(fields);
  return composeRecord(fields);
}

std::string CGrdEventLog::getRecord() {
  if (recordText.empty()) recordText = buildRecord();
  return recordText;
}
