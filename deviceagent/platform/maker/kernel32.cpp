// The exports of kernel32.dll that the agent looks up at run time rather than
// linking (calls it must do without on older systems).
#include "platform/modules.h"
#include "platform/osversion.h"
#include "platform/processes.h"

static const hvda::platform::StandInRegistration kKernel32(
    L"kernel32.dll",
    {{"GetNativeSystemInfo", HVDA_EXPORT(GetNativeSystemInfo)},
     {"GetProductInfo", HVDA_EXPORT(GetProductInfo)},
     {"QueryFullProcessImageNameW", HVDA_EXPORT(QueryFullProcessImageNameW)}},
    hvda::platform::StandInOptions{true, {}});
