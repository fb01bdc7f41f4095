#include "ui/guard.h"

#include "ui/boxes.h"
#include <exception>

namespace tovrin {

void runGuarded(const std::function<void()>& handler) {
    try {
        handler();
    } catch (const std::exception& e) {
        showApplicationError(e.what());
    } catch (...) {
        showApplicationError("Unknown error");
    }
}

} // namespace tovrin
