// WebKitGTK resolves a request body that refers to a Blob (a Blob or File
// body, or a FormData holding one) through the blob registry of the web
// process. The scheme handler runs in this process, which has none, so
// webkit_uri_scheme_request_get_http_body reads through a null pointer for
// such a body and the program ends with SIGSEGV. Nothing before the body
// tells it apart: a Blob's type becomes the Content-Type, and an untyped one
// sends none, as an ArrayBuffer does.
//
// So the body is taken under a guard: while the engine's call runs on the
// main thread, a segmentation fault on that thread jumps back here and the
// request is refused. The fault happens while the engine copies the body's
// parts into a new form, before it takes any lock or changes the request,
// so the engine is left as it was; what it had copied is not freed, a few
// bytes each time a page sends such a body. A fault anywhere else, or on
// another thread, goes to the handler that was installed before, as if the
// guard were not there.
#include "desk/gtk/request_body.h"

#include <csetjmp>
#include <csignal>

namespace desk::gtk {

namespace {

// Where the guarded call jumps back to; set only while it runs.
thread_local sigjmp_buf* t_guard = nullptr;
struct sigaction g_previous;

void on_fault(int, siginfo_t*, void*) {
  if (sigjmp_buf* guard = t_guard) {
    t_guard = nullptr;
    siglongjmp(*guard, 1);
  }
  // Not ours: put the earlier handler back; the faulting instruction runs
  // again and faults into it.
  sigaction(SIGSEGV, &g_previous, nullptr);
}

}  // namespace

BodyRead take_request_body(WebKitURISchemeRequest* request, GInputStream*& stream) {
  struct sigaction guard_action {};
  guard_action.sa_sigaction = on_fault;
  guard_action.sa_flags = SA_SIGINFO | SA_NODEFER;
  sigemptyset(&guard_action.sa_mask);
  sigaction(SIGSEGV, &guard_action, &g_previous);

  GInputStream* volatile taken = nullptr;
  volatile bool faulted = false;
  sigjmp_buf guard;
  if (sigsetjmp(guard, 1) == 0) {
    t_guard = &guard;
    taken = webkit_uri_scheme_request_get_http_body(request);
  } else {
    faulted = true;
  }
  t_guard = nullptr;
  sigaction(SIGSEGV, &g_previous, nullptr);

  stream = taken;
  return faulted ? BodyRead::RefersToBlob : BodyRead::Taken;
}

}  // namespace desk::gtk
