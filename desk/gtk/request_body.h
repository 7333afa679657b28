// The body of a custom-scheme request, taken from the engine without
// letting one kind of body end the program.
#pragma once

#include <webkit2/webkit2.h>

namespace desk::gtk {

enum class BodyRead { Taken, RefersToBlob };

// Sets `stream` to the request's body (null when it has none) and answers
// Taken, or answers RefersToBlob, with `stream` null, for a body the engine
// cannot hand over in this process (one that refers to a Blob or File).
// Main thread only.
BodyRead take_request_body(WebKitURISchemeRequest* request, GInputStream*& stream);

}  // namespace desk::gtk
