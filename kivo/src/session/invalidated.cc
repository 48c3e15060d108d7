#include "kivo/session/invalidated.h"
