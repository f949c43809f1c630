// What the process keeps resident: the pages of code it ran once and no
// longer needs.
#pragma once

namespace base {

// The static build's linker script (cmake/hot_text.ld, made by
// tools/hot_text.py) lays out together, after the code a working agent
// keeps running, the code that runs at start-up only (settings,
// credentials, starting the threads), then the code that runs for a new
// connection only (the TLS handshake, certificate checks). These give
// their pages back. They are clean pages of the binary's text: code that
// runs again later is mapped back from the page cache as it runs, and only
// then costs memory again. Other builds have no such ranges, and these do
// nothing. One madvise a call; any thread.

// The start-up code: for the moment the agent begins to read its input.
void ReleaseStartupCode();

// The start-up and the new-connection code: for the moment a thread that
// opened a connection has delivered its first batch.
void ReleaseConnectionCode();

}  // namespace base
