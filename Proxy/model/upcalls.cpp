#include "Proxy/model/upcalls.h"

Upcalls upcalls;
