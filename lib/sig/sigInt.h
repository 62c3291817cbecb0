/*
 * sigInt.h --
 *
 *    Inside the signal layer: the poll that hands deferred deliveries to
 *    their callbacks (run by the main loop every 100 ms; tests call it
 *    directly to step it).
 */
#pragma once

void SigPoll(void);
