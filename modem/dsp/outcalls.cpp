/*
 * Defines the one set of outward hooks that the signal-processing units call through.
 */
#include "outcalls.h"

TModemOutCalls ModemOutCalls;
