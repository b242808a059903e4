/*
 * Keeps one port cell that its callers share, constructed on first call.
 */
#include "stream/port.h"

namespace melvra::stream {

core::OnceCell<std::uint16_t>& stream_port_cell() {
  static core::OnceCell<std::uint16_t> cell;
  return cell;
}

}  // namespace melvra::stream
