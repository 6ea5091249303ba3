#include "modules/orvakhttp/reverseproxy/reverseproxy.h"

#include <gtest/gtest.h>

int x = 0;
