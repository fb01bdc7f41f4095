#pragma once
// Long work off the GUI thread: `work` runs on a thread of its own while the calling thread
// keeps running its event loop (the window repaints, timers tick), and whatever `work` throws
// is thrown again here once it has ended. `work` must not touch widgets or show boxes. Without
// an application object (a command-line caller) the work simply runs on the calling thread.
#include <functional>

namespace tovrin {

void runInBackground(const std::function<void()>& work);

} // namespace tovrin
