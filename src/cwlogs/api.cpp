#include "cwlogs/api.hpp"

#include <cstring>
#include <new>

namespace cwlogs {

void InputLogEvent::Deleter::operator()(const InputLogEvent* e) const {
  e->~InputLogEvent();
  ::operator delete(const_cast<InputLogEvent*>(e));
}

InputLogEvent::Ptr InputLogEvent::Make(std::string_view message, int64_t timestamp) {
  // Header and message bytes in one block; the message follows the header.
  void* block = ::operator new(sizeof(InputLogEvent) + message.size());
  auto* event = ::new (block) InputLogEvent(message.size(), timestamp);
  if (!message.empty()) {
    std::memcpy(static_cast<char*>(block) + sizeof(InputLogEvent), message.data(), message.size());
  }
  return Ptr(event);
}

}  // namespace cwlogs
