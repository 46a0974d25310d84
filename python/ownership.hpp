// What Python may hold of the engine, in one place. Every binding that hands Python an engine
// object, takes one from Python, or releases the interpreter lock goes through the rules below, so
// that no Python code, from any thread, can make the module touch memory it does not own.
#pragma once

namespace quillon::python {

// ---- Views of lists another object owns, and copies that own what they read ----

// ---- Engine objects handed to Python that it must not change ----

// ---- Arguments copied while the interpreter lock is held, before a call releases it ----

} // namespace quillon::python
