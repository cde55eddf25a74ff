#pragma once

#include <functional>

namespace korvelant::runtime {

// The engine repair's report to the controller: true once the engine file begins to be replaced,
// false once that is over.
using RepairProgress = std::function<void(bool repairing)>;

}  // namespace korvelant::runtime
