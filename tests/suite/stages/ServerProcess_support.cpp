// The test server's process helper, shared with the test server's own tests
// rather than copied.
#include "testserver/ServerProcess_support.cpp"
