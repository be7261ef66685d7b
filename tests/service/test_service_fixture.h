// GoogleTest fixture: a fresh in-process test sync service per test.
#pragma once

#include "tests/service/test_service.h"

#include <gtest/gtest.h>

namespace LmrTest {

class TestServiceFixture : public ::testing::Test {
protected:
    void SetUp() override { service.start(); }
    void TearDown() override { service.stop(); }

    TestService service;
};

}  // namespace LmrTest
