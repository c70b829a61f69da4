// Text from outside (a line's bytes, a path, a value typed on the command line) as the screen
// shows a reply: printable ASCII as it is, anything else as <hh>, so that nothing written can
// drive the reader's terminal.
#pragma once

#include <string>
#include <string_view>

namespace platform {

std::string shownText(std::string_view bytes);

}  // namespace platform
