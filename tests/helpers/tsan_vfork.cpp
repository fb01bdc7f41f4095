// Linked into every test program of the ThreadSanitizer build (TOVRIN_TSAN), never elsewhere.
//
// Qt 6.4's QProcess starts a program through clone() with vfork's flags: the child runs in the
// parent's memory until it execs. ThreadSanitizer's clone() handles every clone as a fork,
// and its bookkeeping of the child lands in the parent's memory: from the first program a
// test starts on, TSan ignores every access of the test program and reports nothing. Here a
// vfork-like clone becomes a plain fork, as later Qt versions start programs under the
// sanitizers, before it reaches TSan's clone().
#include <dlfcn.h>
#include <sched.h>
#include <sys/types.h>

#include <cstdarg>

extern "C" int clone(int (*fn)(void*), void* stack, int flags, void* arg, ...) {
    va_list more;
    va_start(more, arg);
    auto* parentTid = va_arg(more, pid_t*);
    void* tls = va_arg(more, void*);
    auto* childTid = va_arg(more, pid_t*);
    va_end(more);
    using Clone = int (*)(int (*)(void*), void*, int, void*, ...);
    // TSan's clone(), which calls the C library's.
    static const auto next = reinterpret_cast<Clone>(dlsym(RTLD_NEXT, "clone"));
    constexpr int kVfork = CLONE_VM | CLONE_VFORK;
    if ((flags & kVfork) == kVfork && (flags & CLONE_THREAD) == 0)
        flags &= ~kVfork;
    return next(fn, stack, flags, arg, parentTid, tls, childTid);
}
