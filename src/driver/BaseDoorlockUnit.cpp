/*
 * Holds the program-wide driver pointer, null until one is set.
 */
#include "driver/BaseDoorlockUnit.h"

TBaseDoorlock* gDoorlock = nullptr;
