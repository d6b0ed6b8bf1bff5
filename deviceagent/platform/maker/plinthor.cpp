// Stand-in of the maker's data-structure library Plinthor.dll: it exports the
// zlib entry points, which here are zlib's own.
#include <zlib.h>

#include "platform/modules.h"

namespace {

// Code that looks functions up by name finds deflateInit_ and inflateInit_ with the underscore,
// because deflateInit and inflateInit are only macros in zlib.h. The macros add the zlib version
// and the size of z_stream, so a caller going through the pointers must pass both itself, and zlib
// refuses a mismatch with Z_VERSION_ERROR. A stream that was begun must be finished with the End
// function of its own kind, which frees its state.
const hvda::platform::StandInRegistration kPlinthor(L"Plinthor.dll",
                                                    {
                                                        {"zlibVersion", HVDA_EXPORT(zlibVersion)},
                                                        {"compressBound", HVDA_EXPORT(compressBound)},
                                                        {"compress", HVDA_EXPORT(compress)},
                                                        {"compress2", HVDA_EXPORT(compress2)},
                                                        {"uncompress", HVDA_EXPORT(uncompress)},
                                                        {"deflateInit_", HVDA_EXPORT(deflateInit_)},
                                                        {"deflate", HVDA_EXPORT(deflate)},
                                                        {"deflateEnd", HVDA_EXPORT(deflateEnd)},
                                                        {"inflateInit_", HVDA_EXPORT(inflateInit_)},
                                                        {"inflate", HVDA_EXPORT(inflate)},
                                                        {"inflateEnd", HVDA_EXPORT(inflateEnd)},
                                                        {"adler32", HVDA_EXPORT(adler32)},
                                                        {"crc32", HVDA_EXPORT(crc32)},
                                                    });

}  // namespace
