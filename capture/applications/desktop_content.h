#pragma once

#include "capture/capture_source.h"
#include "capture/inputs.h"

namespace recorder {

// The applications a call can be recorded from, with their windows and the displays.
// shareableContent() blocks, so it is called off the main loop.
class DesktopContent : public ApplicationList {
public:
    virtual ShareableContent shareableContent() = 0;
};

}  // namespace recorder
