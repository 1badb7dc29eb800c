#pragma once

#include "audio/backend.h"

// The real audio device layer: the PulseAudio client library, which also serves
// PipeWire desktops through pipewire-pulse.
//
// Input devices are the sources that are not monitors, in the server's index order;
// a device's name is its description. An input stream on an output device (a sink)
// records the sink's monitor source. A default source that is a monitor counts as no
// default input. Formats are reported as I16 or F32 and the server converts.
// Every connection is made without autospawn and given a time-out, so a missing or
// stuck server gives empty lists and build errors rather than a hang.
namespace parlowen::audio::pulse_backend {

backend::Host& host();

}  // namespace parlowen::audio::pulse_backend
