#pragma once

#include "platform/status.h"

// What a thread boundary writes when something it did not expect escaped: a
// failure whose reported code is the exit code to end with and whose message
// is the sentence for the event. Call it only inside a catch block; it looks
// at the exception being handled.
platform::Status DescribeCurrentException();
