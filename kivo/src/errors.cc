#include "kivo/errors.h"
