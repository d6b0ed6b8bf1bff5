// The Win32 subset the agent is written against, in the global namespace as on
// Windows. One header per area below; this one brings them all in.
#pragma once

#include "platform/base.h"
#include "platform/clock.h"
#include "platform/com.h"
#include "platform/environment.h"
#include "platform/facts.h"
#include "platform/files.h"
#include "platform/format.h"
#include "platform/identity.h"
#include "platform/ini.h"
#include "platform/modules.h"
#include "platform/netapi.h"
#include "platform/oleauto.h"
#include "platform/processes.h"
#include "platform/security.h"
#include "platform/sessions.h"
#include "platform/settings.h"
#include "platform/sync.h"
#include "platform/text.h"
#include "platform/textapi.h"
#include "platform/thread.h"
