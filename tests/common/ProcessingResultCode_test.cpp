#include <errno.h>
#include <string.h>

#include <gtest/gtest.h>

#include "TaskManagment/ProcessingResultCode.h"

TEST(ProcessingResultCode, DefaultIsSuccess) {
    CProcessingResultCode result;
    EXPECT_EQ(result.code, 0);
    EXPECT_TRUE(result.message.empty());
    EXPECT_EQ(result.systemError, 0);
    EXPECT_FALSE(result.payload);
}

TEST(ProcessingResultCode, FailWithErrnoAppendsSystemText) {
    auto result = CProcessingResultCode::CreateFail("epoll event cannot be created: ", EBADF);
    EXPECT_EQ(result.code, 1);
    EXPECT_EQ(result.systemError, EBADF);
    EXPECT_EQ(result.message,
              std::string("epoll event cannot be created: error=") + strerror(EBADF));
}

TEST(ProcessingResultCode, FailWithoutErrnoKeepsText) {
    auto result = CProcessingResultCode::CreateFail("plain failure");
    EXPECT_EQ(result.code, 1);
    EXPECT_EQ(result.systemError, 0);
    EXPECT_EQ(result.message, "plain failure");
}

TEST(ProcessingResultCode, UnknownErrorNumberUsesSystemText) {
    EXPECT_EQ(CProcessingResultCode::GetSystemErrorText(123456), strerror(123456));
}
