// The agent's user prompts, shown through the tray channel.
#pragma once

class CTrayProxy;

class CTellimo {
 public:
  explicit CTellimo(CTrayProxy* tray);
  virtual ~CTellimo();

  CTellimo(const CTellimo&) = delete;
  CTellimo& operator=(const CTellimo&) = delete;

 private:
  CTrayProxy* m_tray;
};
