#pragma once
// The application handle of the robot-link tests: the test app, whose real runtime runs the
// start's background task, with its events recorded in order and waits on them by name.

#include "main/app/test_app.hpp"

namespace quorin::test {

using LinkEvent = testing_support::SentEvent;
using LinkTestApp = testing_support::TestApp;

}  // namespace quorin::test
