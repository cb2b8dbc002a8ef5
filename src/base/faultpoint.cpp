/*
 * The test hook at the numbered points of shared updates (faultpoints.h).
 *
 * What callers see: nothing; it stays null in every program but the tests,
 * which set it to end the process at a chosen point.
 *
 * Locking: process-local, set before the calls it watches begin.
 */
#include "base/faultpoints.h"

void (*kiv_base_faultpoint)(int point) = nullptr;
