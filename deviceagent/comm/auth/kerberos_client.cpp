/*
 * Runs the client side of a Kerberos negotiation through GSS-API with credentials chosen by the
 * calling thread's identity. threadIdentity maps the thread's token to a key and a private
 * in-memory cache name, and both copyTickets and step begin with it. init sets the service
 * principal that the next new negotiation takes; purgeTickets rewrites the private cache without
 * that service's tickets; step acquires a credential from the cache and exchanges tokens. Contexts
 * live in the thread-local t_negotiations, so the steps of one negotiation must come from the same
 * thread under the same identity.
 */
#include <gssapi/gssapi.h>
#include <gssapi/gssapi_ext.h>
#include <gssapi/gssapi_krb5.h>
#include <krb5.h>
#include <profile.h>
#include <pwd.h>

#include <map>
#include <vector>

#include "comm/auth/cyclic_trace_log.h"
#include "comm/auth/kerberos_client.h"
#include "common/agent_utils.h"
#include "platform/identity.h"
#include "platform/win32.h"

namespace {

const char kClientTopic[] = "KERBEROS_CLIENT";
const char kMessageTopic[] = "KERBEROS_MESSAGE";

// Whose credentials the calling thread uses.
struct Identity {
  bool user = false;
  uid_t uid = 0;
  // Selects the entry in t_negotiations and labels the trace lines: "user 1000" or "device".
  std::string key;
  std::string privateCache;  // where this identity's tickets are kept
};

// Starts from the device identity and changes to a user only when every lookup succeeds. A thread
// without a token, a SID from outside this machine and uid 0 all end as "device". With machine SID
// S-1-5-21-1-2-3, the account S-1-5-21-1-2-3-1000 gives uid 1000, key "user 1000" and cache
// "MEMORY:hvda-auth-user-1000".
Identity threadIdentity() {
  Identity id;
  HANDLE token = nullptr;
  // TRUE makes the access check on the token use the process's own identity, not that of the
  // impersonated user, who may lack the right to open it.
  if (OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &token)) {
    // A local account's SID is the machine's followed by the account's id.
    BYTE buffer[512];
    DWORD needed = 0;
    if (GetTokenInformation(token, TokenUser, buffer, sizeof(buffer), &needed)) {
      PSID sid = reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid;
      LPWSTR text = nullptr;
      if (ConvertSidToStringSidW(sid, &text)) {
        // The trailing dash keeps a machine SID ending in -3 from matching an account whose SID
        // continues with -31.
        const std::wstring machine = hvda::platform::machineSid() + L"-";
        if (std::wstring(text).compare(0, machine.size(), machine) == 0) {
          id.uid = static_cast<uid_t>(*GetSidSubAuthority(sid, *GetSidSubAuthorityCount(sid) - 1));
          id.user = id.uid != 0;
        }
        LocalFree(text);
      }
    }
    CloseHandle(token);
  }
  id.key = id.user ? "user " + std::to_string(id.uid) : "device";
  id.privateCache = id.user ? "MEMORY:hvda-auth-user-" + std::to_string(id.uid) : "MEMORY:hvda-auth-device";
  return id;
}

// One security context of a thread and identity.
struct Negotiation {
  gss_ctx_id_t context = GSS_C_NO_CONTEXT;
  bool complete = false;
  std::string target;

  Negotiation() = default;
  // The context has one owner; a copy would delete the same handle a second time.
  Negotiation(const Negotiation&) = delete;
  Negotiation& operator=(const Negotiation&) = delete;
  ~Negotiation() { release(); }
  // Can be called repeatedly, as the handle is reset after deletion. The target stays, so step
  // sets a new one when it starts a negotiation.
  void release() {
    OM_uint32 minor = 0;
    if (context != GSS_C_NO_CONTEXT) gss_delete_sec_context(&minor, &context, GSS_C_NO_BUFFER);
    context = GSS_C_NO_CONTEXT;
    complete = false;
  }
};

// Released with the thread, so a context never outlives the thread that made it.
thread_local std::map<std::string, Negotiation> t_negotiations;

// One status code can carry several messages. Each call returns one and updates `more`, which must
// be passed back unchanged until it becomes 0; the messages are joined with "; ".
std::string gssStatusText(OM_uint32 code, int type) {
  std::string text;
  OM_uint32 more = 0;
  do {
    OM_uint32 minor = 0;
    gss_buffer_desc message = GSS_C_EMPTY_BUFFER;
    // Minor codes have a meaning only within their mechanism, so the krb5 OID goes with them;
    // major codes need none.
    if (GSS_ERROR(gss_display_status(&minor, code, type, type == GSS_C_MECH_CODE ? gss_mech_krb5 : GSS_C_NO_OID,
                                     &more, &message))) {
      break;
    }
    if (!text.empty()) text += "; ";
    text.append(static_cast<const char*>(message.value), message.length);
    gss_release_buffer(&minor, &message);
  } while (more != 0);
  return text;
}

// Both codes must come from the same failed call, so build this text before another GSS call
// overwrites `minor`.
std::string gssError(const char* call, OM_uint32 major, OM_uint32 minor) {
  return std::string(call) + " failed: " + gssStatusText(major, GSS_C_GSS_CODE) + " (" +
         gssStatusText(minor, GSS_C_MECH_CODE) + ")";
}

// A library context of our own, its trace going to the trace log.
class Krb5Context {
 public:
  // The library keeps `this` as callback data, which is why the object cannot be copied. The
  // callback is registered only with a trace log present, so onTrace can use m_trace unchecked. If
  // the library fails to initialise, get() returns null, and callers test that before using the
  // context.
  explicit Krb5Context(CCyclicTraceLog* trace) : m_trace(trace) {
    if (krb5_init_context(&m_context) != 0) m_context = nullptr;
    if (m_context != nullptr && m_trace != nullptr) krb5_set_trace_callback(m_context, &Krb5Context::onTrace, this);
  }
  ~Krb5Context() {
    if (m_context != nullptr) krb5_free_context(m_context);
  }
  Krb5Context(const Krb5Context&) = delete;
  Krb5Context& operator=(const Krb5Context&) = delete;

  krb5_context get() const { return m_context; }
  std::string error(krb5_error_code code) const {
    const char* message = krb5_get_error_message(m_context, code);
    // The message belongs to the library, so it is copied before being freed.
    std::string text = message != nullptr ? message : "unknown error";
    krb5_free_error_message(m_context, message);
    return text;
  }

 private:
  static void KRB5_CALLCONV onTrace(krb5_context, const krb5_trace_info* info, void* data) {
    auto* self = static_cast<Krb5Context*>(data);
    if (info != nullptr && info->message != nullptr) self->m_trace->writeText(kClientTopic, 5, info->message);
  }

  krb5_context m_context = nullptr;
  CCyclicTraceLog* m_trace;
};

void replaceAll(std::string& text, const std::string& what, const std::string& with) {
  // The search resumes behind the inserted text, so a replacement that contains `what` cannot
  // cause an endless loop.
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size())) {
    text.replace(at, what.size(), with);
  }
}

// The user's own credential cache: the configured default cache name, with the
// user's id where it names the process's.
std::string userCacheName(krb5_context context, uid_t uid) {
  // Used when the profile cannot be read or sets no default_ccache_name.
  std::string name = "FILE:/tmp/krb5cc_%{uid}";
  profile_t profile = nullptr;
  if (krb5_get_profile(context, &profile) == 0) {
    char* value = nullptr;
    if (profile_get_string(profile, "libdefaults", "default_ccache_name", nullptr, nullptr, &value) == 0 &&
        value != nullptr) {
      name = value;
    }
    profile_release_string(value);
    profile_release(profile);
  }
  const std::string id = std::to_string(uid);
  // Left to the library, these tokens would expand to the process's own id. For uid 1000,
  // "FILE:/tmp/krb5cc_%{uid}" becomes "FILE:/tmp/krb5cc_1000" here.
  for (const char* token : {"%{uid}", "%{euid}", "%{USERID}"}) replaceAll(name, token, id);
  if (name.find("%{username}") != std::string::npos) {
    passwd entry{};
    passwd* found = nullptr;
    std::vector<char> buffer(4096);
    // If the lookup finds no account, the token stays in the name as it is.
    if (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) {
      replaceAll(name, "%{username}", found->pw_name);
    }
  }
  return name;
}

void destroyCache(krb5_context context, const std::string& name) {
  krb5_ccache cache = nullptr;
  // krb5_cc_destroy also closes the handle, so no krb5_cc_close follows.
  if (krb5_cc_resolve(context, name.c_str(), &cache) == 0) krb5_cc_destroy(context, cache);
}

}  // namespace

CKerberosClient::CKerberosClient(CCyclicTraceLog* trace) : m_trace(trace) {
  // `this->` is needed because the constructor's parameter hides the method of the same name.
  this->trace(kClientTopic, "Kerberos client created (MIT Kerberos, GSS-API)");
}

CKerberosClient::~CKerberosClient() = default;

// Does nothing without a log. Records go out at level 5, so a log with a lower level drops them.
void CKerberosClient::trace(const char* topic, const std::string& text) {
  if (m_trace != nullptr) m_trace->writeText(topic, 5, text);
}

bool CKerberosClient::init(const std::wstring& principal, const std::wstring& realm) {
  std::string name = wideToUtf8(principal);
  if (name.find('@') == std::string::npos && !realm.empty()) name += "@" + wideToUtf8(realm);
  Krb5Context k(m_trace);
  krb5_principal parsed = nullptr;
  // Without a context there is nothing to parse with; the substitute error code sends this case
  // down the same failure path.
  krb5_error_code code = k.get() == nullptr ? KRB5_CONFIG_CANTOPEN : krb5_parse_name(k.get(), name.c_str(), &parsed);
  if (k.get() != nullptr && parsed != nullptr) krb5_free_principal(k.get(), parsed);
  if (name.empty() || code != 0) {
    trace(kClientTopic, "init: not a principal name: '" + name + "'" +
                            (k.get() != nullptr && code != 0 ? ": " + k.error(code) : std::string()));
    return false;
  }
  m_principal = name;
  trace(kClientTopic, "init: service principal " + name);
  return true;
}

bool CKerberosClient::purgeTickets(const std::wstring& principal) {
  std::string name = wideToUtf8(principal);
  // An empty name would tell copyTickets to drop nothing, so it is refused here.
  if (name.empty()) {
    trace(kClientTopic, "purge: no principal");
    return false;
  }
  return copyTickets(name);
}

bool CKerberosClient::copyTickets(const std::string& without) {
  Identity id = threadIdentity();
  Krb5Context k(m_trace);
  if (k.get() == nullptr) {
    trace(kClientTopic, "purge: no Kerberos library context");
    return false;
  }
  krb5_context context = k.get();
  krb5_principal service = nullptr;
  // With an empty `without`, `service` stays null and the loop below keeps every ticket.
  if (!without.empty()) {
    if (krb5_error_code code = krb5_parse_name(context, without.c_str(), &service)) {
      trace(kClientTopic, "purge: not a principal name: " + k.error(code));
      return false;
    }
  }
  // A user's tickets are copied from the user's cache into ours without the
  // service's; the device's own cache loses the service's tickets in place.
  const std::string source = id.user ? userCacheName(context, id.uid) : id.privateCache;
  krb5_ccache from = nullptr;
  krb5_principal client = nullptr;
  std::vector<krb5_creds> kept;
  int dropped = 0;
  bool ok = true;
  // Having no tickets counts as success, as there is nothing to purge. The private cache is
  // destroyed so that tickets from an earlier copy do not outlast their source.
  if (krb5_cc_resolve(context, source.c_str(), &from) != 0 || krb5_cc_get_principal(context, from, &client) != 0) {
    trace(kClientTopic, "purge (" + id.key + "): no tickets in " + source);
    destroyCache(context, id.privateCache);
  } else {
    krb5_cc_cursor cursor = nullptr;
    krb5_error_code code = krb5_cc_start_seq_get(context, from, &cursor);
    if (code != 0) {
      trace(kClientTopic, "purge (" + id.key + "): cannot read " + source + ": " + k.error(code));
      ok = false;
    } else {
      krb5_creds creds;
      while (krb5_cc_next_cred(context, from, &cursor, &creds) == 0) {
        // The realm is ignored, so a ticket for the same service issued under another realm is
        // dropped too.
        if (service != nullptr && krb5_principal_compare_any_realm(context, creds.server, service)) {
          ++dropped;
          krb5_free_cred_contents(context, &creds);
        } else {
          // This copies only the structure; the buffers it points to now belong to `kept` and are
          // freed once, at the end of the method.
          kept.push_back(creds);
        }
      }
      krb5_cc_end_seq_get(context, from, &cursor);
      krb5_ccache to = nullptr;
      code = krb5_cc_resolve(context, id.privateCache.c_str(), &to);
      // Initialising empties the cache. For the device, source and target are the same cache, so
      // all tickets must already be in `kept` at this point.
      if (code == 0) code = krb5_cc_initialize(context, to, client);
      for (size_t i = 0; code == 0 && i < kept.size(); ++i) code = krb5_cc_store_cred(context, to, &kept[i]);
      if (to != nullptr) krb5_cc_close(context, to);
      if (code != 0) {
        trace(kClientTopic, "purge (" + id.key + "): cannot write " + id.privateCache + ": " + k.error(code));
        ok = false;
      } else {
        trace(kClientTopic, "purge (" + id.key + "): " + std::to_string(dropped) + " ticket(s) of " +
                                (without.empty() ? std::string("no service") : without) + " dropped, " +
                                std::to_string(kept.size()) + " kept from " + source);
      }
    }
  }
  for (krb5_creds& creds : kept) krb5_free_cred_contents(context, &creds);
  if (client != nullptr) krb5_free_principal(context, client);
  if (from != nullptr) krb5_cc_close(context, from);
  if (service != nullptr) krb5_free_principal(context, service);
  return ok;
}

CKerberosClient::StepResult CKerberosClient::step(const CBlob& input, CBlob& output) {
  output.clear();
  Identity id = threadIdentity();
  // The first use of a key creates an entry without a context, which the check below recognises
  // when a server token arrives with nothing to continue.
  Negotiation& negotiation = t_negotiations[id.key];
  OM_uint32 major = 0;
  OM_uint32 minor = 0;
  gss_cred_id_t credential = GSS_C_NO_CREDENTIAL;

  if (input.getSize() > 0) {
    if (negotiation.context == GSS_C_NO_CONTEXT) {
      trace(kClientTopic, "step (" + id.key + "): a server token, but no negotiation of this thread to continue");
      return StepResult::Failed;
    }
    if (negotiation.complete) {
      trace(kClientTopic, "step (" + id.key + "): the negotiation with " + negotiation.target + " is complete");
      return StepResult::Complete;
    }
  } else {
    // An empty input abandons any negotiation this thread and identity had open. The principal is
    // copied into the entry, so a later init does not affect the steps that follow.
    negotiation.release();
    negotiation.target = m_principal;
    Krb5Context k(m_trace);
    if (k.get() == nullptr) {
      trace(kClientTopic, "step: no Kerberos library context");
      return StepResult::Failed;
    }
    std::vector<gss_key_value_element_desc> elements = {{"ccache", id.privateCache.c_str()}};
    // The store elements hold bare pointers into this string and id.privateCache, so both must
    // outlive the gss_acquire_cred_from calls.
    std::string keytab;
    std::string account;
    if (id.user) {
      // Tickets of the user that no purge has copied yet.
      krb5_ccache cache = nullptr;
      krb5_principal client = nullptr;
      // A private cache without a client principal has not been filled yet. Once it has one, steps
      // reuse it until a purge rewrites it. The copy's result is not checked here, since a lack of
      // tickets shows up when the credential is acquired.
      if (krb5_cc_resolve(k.get(), id.privateCache.c_str(), &cache) == 0 &&
          krb5_cc_get_principal(k.get(), cache, &client) != 0) {
        krb5_cc_close(k.get(), cache);
        cache = nullptr;
        copyTickets(std::string());
      }
      if (client != nullptr) krb5_free_principal(k.get(), client);
      if (cache != nullptr) krb5_cc_close(k.get(), cache);
    } else {
      // The computer account's keys are the host's keytab.
      char name[1024] = {};
      if (krb5_kt_default_name(k.get(), name, sizeof(name)) == 0) keytab = name;
      // A client keytab lets the library fetch initial tickets into the cache by itself when there
      // are none.
      elements.push_back({"client_keytab", keytab.c_str()});
      WCHAR computer[MAX_COMPUTERNAME_LENGTH + 1] = {};
      DWORD size = MAX_COMPUTERNAME_LENGTH + 1;
      size_t at = m_principal.rfind('@');
      if (GetComputerNameW(computer, &size) && at != std::string::npos) {
        account = wideToUtf8(computer) + "$" + m_principal.substr(at);
      }
    }
    gss_key_value_set_desc store{static_cast<OM_uint32>(elements.size()), elements.data()};
    gss_OID_set_desc mechanisms{1, gss_mech_krb5};
    gss_name_t desired = GSS_C_NO_NAME;
    if (!account.empty()) {
      gss_buffer_desc text{account.size(), const_cast<char*>(account.data())};
      if (GSS_ERROR(gss_import_name(&minor, &text, GSS_KRB5_NT_PRINCIPAL_NAME, &desired))) desired = GSS_C_NO_NAME;
    }
    major = gss_acquire_cred_from(&minor, desired, GSS_C_INDEFINITE, &mechanisms, GSS_C_INITIATE, &store, &credential,
                                  nullptr, nullptr);
    if (GSS_ERROR(major) && desired != GSS_C_NO_NAME) {
      // A host keytab without the computer account: its first client principal.
      trace(kClientTopic, "step (" + id.key + "): " + account + ": " + gssError("gss_acquire_cred_from", major, minor));
      major = gss_acquire_cred_from(&minor, GSS_C_NO_NAME, GSS_C_INDEFINITE, &mechanisms, GSS_C_INITIATE, &store,
                                    &credential, nullptr, nullptr);
    }
    if (desired != GSS_C_NO_NAME) gss_release_name(&minor, &desired);
    if (GSS_ERROR(major)) {
      trace(kClientTopic, "step (" + id.key + "): " + gssError("gss_acquire_cred_from", major, minor));
      return StepResult::Failed;
    }
  }

  gss_name_t target = GSS_C_NO_NAME;
  gss_buffer_desc targetText{negotiation.target.size(), const_cast<char*>(negotiation.target.data())};
  // Names are imported anew for each step, from the target stored at the start and not from
  // m_principal.
  major = gss_import_name(&minor, &targetText, GSS_KRB5_NT_PRINCIPAL_NAME, &target);
  if (GSS_ERROR(major)) {
    trace(kClientTopic, "step (" + id.key + "): " + gssError("gss_import_name", major, minor));
    if (credential != GSS_C_NO_CREDENTIAL) gss_release_cred(&minor, &credential);
    negotiation.release();
    return StepResult::Failed;
  }
  gss_buffer_desc in{input.getSize(), const_cast<BYTE*>(input.getData())};
  gss_buffer_desc out = GSS_C_EMPTY_BUFFER;
  trace(kMessageTopic, "step (" + id.key + ") with " + negotiation.target + ": input token of " +
                           std::to_string(input.getSize()) + " bytes");
  // A starting step passes the credential just acquired; a continuing one passes none and relies
  // on the saved context. With no flags, mutual authentication is not requested, so krb5 normally
  // completes with its first token, and a server token sent in afterwards gets
  // StepResult::Complete.
  major = gss_init_sec_context(&minor, credential, &negotiation.context, target, gss_mech_krb5, 0, GSS_C_INDEFINITE,
                               GSS_C_NO_CHANNEL_BINDINGS, input.getSize() > 0 ? &in : GSS_C_NO_BUFFER, nullptr,
                               &out, nullptr, nullptr);
  // A separate variable for the cleanup calls keeps `minor` intact for the error text below.
  OM_uint32 ignored = 0;
  gss_release_name(&ignored, &target);
  if (credential != GSS_C_NO_CREDENTIAL) gss_release_cred(&ignored, &credential);
  if (GSS_ERROR(major)) {
    trace(kClientTopic, "step (" + id.key + "): " + gssError("gss_init_sec_context", major, minor));
    gss_release_buffer(&ignored, &out);
    negotiation.release();
    return StepResult::Failed;
  }
  negotiation.complete = (major & GSS_S_CONTINUE_NEEDED) == 0;
  // Copies the token, so it must come before the release of `out`.
  int rc = output.assign(static_cast<const BYTE*>(out.value), static_cast<DWORD>(out.length));
  trace(kMessageTopic, "step (" + id.key + "): output token of " + std::to_string(out.length) + " bytes, " +
                           (negotiation.complete ? "negotiation complete" : "more to come"));
  gss_release_buffer(&ignored, &out);
  return rc == 0 ? StepResult::Token : StepResult::Failed;
}
