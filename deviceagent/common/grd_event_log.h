// Product event records: an event number and the text fields a derived record
// supplies, composed into one narrow line for the product's logger.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class CGrdEventLog {
 public:
  explicit CGrdEventLog(int32_t eventId);
  CGrdEventLog(int32_t eventId, const std::string& headerValue);
  virtual ~CGrdEventLog() = default;

  CGrdEventLog(const CGrdEventLog&) = default;
  CGrdEventLog& operator=(const CGrdEventLog&) = default;

  // The event number in decimal, then each field preceded by one 0x1E byte;
  // fields are written as they are. Changes nothing in the record.
  std::string composeRecord(const std::vector<std::string>& fields) const;
  // A freshly built text; the cache is neither read nor written.
  std::string buildRecord() const;
  // The cached text, built on the first call; later field changes do not show.
  std::string getRecord();

  int32_t getEventId() const { return eventId; }
  const std::string& getHeaderValue() const { return headerValue; }

 protected:
  virtual void addHeaderFields(std::vector<std::string>& fields) const = 0;
  virtual void addBodyFields(std::vector<std::string>& fields) const = 0;

  int32_t eventId;  // written as an unsigned number
  std::string recordText;
  std::string headerValue;
};

// A property read from an "attr" element: name, then value.
struct NameValuePair {
  NameValuePair() = default;
  NameValuePair(const std::wstring& name, const std::wstring& value) : name(name), value(value) {}

  std::wstring name;
  std::wstring value;
};
