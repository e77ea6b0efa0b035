// Returns a fixed 42 under an unmangled name for symbol lookup.
extern "C" int FakeDriverAnswer() { return 42; }
