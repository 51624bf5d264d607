#pragma once

// Dispatches every waiting message of the thread; then, while `count` is
// above 0, sleeps a second, lowers the count and drains the queue again.
void PumpMessages(int count);
