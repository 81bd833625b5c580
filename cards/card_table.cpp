#include "cards/card_table.h"

void ReadRfidAuthFile() {}
