// The log pump: a reader of the daemon's standard output or error that
// stops reading, or goes, costs log lines, never a reply, a swipe or a stop.
//
// Where fd 1 or fd 2 is a pipe, FIFO, socket or terminal, it is kept as a
// private non-blocking descriptor and an internal pipe takes its place, so
// that stdio and the scripts write into that, unchanged. A thread drains the
// internal pipes into fixed rings and passes whole lines on to the real
// descriptors as they take them. A reader that keeps taking lines paces
// the writers once a ring is full, as the pipe itself did; once it has
// taken nothing for half a second, lines that find a ring full are dropped
// whole. Their count is told on standard error a second after the first
// of them, at a line end ahead of what is held, then at most every 5 s (ever
// more rarely while the loss goes on, up to every 10 minutes), and at the
// stop with what was still held. A real descriptor whose reader has
// gone is given up: what comes for it is discarded from then on, and the
// scripts never see it. One where another reader may come (a named FIFO, a
// datagram socket) is kept: what it refuses is lost and counted.
#ifndef CARDLINK_LOG_LOG_PUMP_H
#define CARDLINK_LOG_LOG_PUMP_H

// Before the first log line, where fd 1 or fd 2 needs the pump: puts the
// internal pipes in their place, so that what is written before the
// thread runs waits in them. SIGPIPE must be ignored already.
void PrepareLogPump();

// Starts the pump's thread, which takes up what the pipes hold; the stop
// signals must be blocked already. Without the thread it puts the
// descriptors back as they were, with what the pipes held, and says so.
void StartLogPump();

// At the end: flushes stdout and waits, a second at most, until what has
// been written to fd 1 and fd 2 has been passed on; a reader that takes
// nothing for 200 ms ends the wait. What is then still held is counted as
// lost, and the counts are told, within 400 ms more. Before the thread
// (an exit at the start) it passes on what the pipes hold itself, with the
// same rule for a reader that takes nothing, a second at most for each;
// then the counts of what was not taken. Does nothing without a pump.
void FlushLogPump();

#endif
