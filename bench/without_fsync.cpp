// Preloaded into the native program by swap_window.py: fsync and fdatasync return at once, so that
// the same program shows the stop-to-start window without its flushes.
extern "C" int fsync(int) { return 0; }
extern "C" int fdatasync(int) { return 0; }
