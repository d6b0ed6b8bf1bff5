// The directory's object binding (activeds' ADsGetObject) for "LDAP://" paths.
// This platform makes no LDAP bind: whether a directory server answers is a
// directory fact, empty on the host (no server answers) and given by tests or
// facts.json.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/base.h"
#include "platform/com.h"

#define E_ADS_BAD_PATHNAME HR(0x80005000)
#ifndef ERROR_DS_SERVER_DOWN
#define ERROR_DS_SERVER_DOWN 8250L
#endif

// A directory object. Its name, class and path are read; the rest of the
// interface is not offered here (E_NOTIMPL).
struct IADs : IDispatch {
  virtual HRESULT STDMETHODCALLTYPE get_Name(BSTR* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Class(BSTR* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_GUID(BSTR* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_ADsPath(BSTR* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Parent(BSTR* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Schema(BSTR* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetInfo() = 0;
  virtual HRESULT STDMETHODCALLTYPE SetInfo() = 0;
  virtual HRESULT STDMETHODCALLTYPE Get(BSTR name, VARIANT* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE Put(BSTR name, VARIANT value) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetEx(BSTR name, VARIANT* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE PutEx(LONG control, BSTR name, VARIANT value) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetInfoEx(VARIANT names, LONG reserved) = 0;

 protected:
  ~IADs() = default;
};
HVDA_DEFINE_IID(IADs, "{FD8256D0-FD15-11CE-ABC4-02608C9E7553}");
extern "C" const IID IID_IADs;

namespace hvda::platform {

struct DirectoryFact {
  // The directory servers (domain or host names) that accept a bind.
  std::vector<std::string> reachable;
};

class IDirectoryFacts {
 public:
  virtual ~IDirectoryFacts() = default;
  virtual DirectoryFact directory() = 0;
};

std::shared_ptr<IDirectoryFacts> hostDirectoryFacts();
std::shared_ptr<IDirectoryFacts> directoryFacts();
void setDirectoryFacts(std::shared_ptr<IDirectoryFacts> facts);

}  // namespace hvda::platform

// "LDAP://server/DN" (or "LDAP://DN", the computer's domain as the server).
// S_OK with the object (IUnknown, IDispatch or IADs) when the directory facts
// list the server (compared without regard to case); E_ADS_BAD_PATHNAME for a
// path of another form, HRESULT_FROM_WIN32(ERROR_DS_SERVER_DOWN) for a server
// that does not answer, E_NOINTERFACE, E_POINTER.
extern "C" HRESULT ADsGetObject(LPCWSTR path, REFIID iid, void** object);
