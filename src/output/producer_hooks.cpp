#include "output/producer_hooks.hpp"

#include "output/emitter.hpp"
#include "platform/clock.hpp"

namespace korvale {

ProducerHooks ProducerHooks::system() {
  return {[](const Record& record) { korvale::emit(record); }, platform::wallClock};
}

}  // namespace korvale
