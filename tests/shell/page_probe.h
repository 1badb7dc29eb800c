#pragma once

#include <string>
#include <vector>

namespace parlowen::test {

// Texts the probe program sends as event payloads, and what a page must receive.
struct EventText {
  std::string sent;
  std::string received;
};

inline const std::vector<EventText>& event_texts() {
  static const std::vector<EventText> texts = {
      {"she said \"yes\" and 'no' \\ done", "she said \"yes\" and 'no' \\ done"},
      {"</script><script>window.__injected = true</script>", "</script><script>window.__injected = true</script>"},
      {"line\u2028separator\u2029paragraph", "line\u2028separator\u2029paragraph"},
      {"bad \xff\xfe bytes", "bad \ufffd\ufffd bytes"},  // not UTF-8: each byte replaced
      {"${window.__injected = true} `tick`", "${window.__injected = true} `tick`"},
  };
  return texts;
}

}  // namespace parlowen::test
