// The counting allocation functions, shared with the core tests.
#include "core/allocation_counter.cpp"
