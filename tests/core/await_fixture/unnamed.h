// A co_await of a call's result, the form check_awaits refuses.
inline Task<void> tick() {
  co_await sleep(std::chrono::milliseconds(100));
}
