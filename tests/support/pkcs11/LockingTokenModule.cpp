// A PKCS#11 module for tests that puts a PIN counter in front of another module (SoftHSM2, which
// never blocks a token): after three wrong user PINs in a row the token is blocked, C_Login
// answers CKR_PIN_LOCKED and the token information says CKF_USER_PIN_LOCKED.
//   ORV_TEST_WRAPPED_MODULE  the module wrapped
//   ORV_TEST_PIN_STATE       a file holding the count of wrong PINs, so it outlives a reload
//   ORV_TEST_MODULE_LOADS    a file that gets a line each time a process loads the module

#include <p11-kit/pkcs11.h>

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>

namespace {

constexpr int kAttempts = 3;

CK_FUNCTION_LIST* g_wrapped = nullptr;
CK_FUNCTION_LIST g_list;

int wrongPins()
{
    const char* path = std::getenv("ORV_TEST_PIN_STATE");
    FILE* f = path ? std::fopen(path, "r") : nullptr;
    int count = 0;
    if (f != nullptr) {
        if (std::fscanf(f, "%d", &count) != 1)
            count = 0;
        std::fclose(f);
    }
    return count;
}

void setWrongPins(int count)
{
    const char* path = std::getenv("ORV_TEST_PIN_STATE");
    if (FILE* f = path ? std::fopen(path, "w") : nullptr) {
        std::fprintf(f, "%d\n", count);
        std::fclose(f);
    }
}

CK_RV login(CK_SESSION_HANDLE session, CK_USER_TYPE user, CK_UTF8CHAR_PTR pin, CK_ULONG length)
{
    if (user != CKU_USER)
        return g_wrapped->C_Login(session, user, pin, length);
    if (wrongPins() >= kAttempts)
        return CKR_PIN_LOCKED;
    const CK_RV rv = g_wrapped->C_Login(session, user, pin, length);
    if (rv == CKR_PIN_INCORRECT) {
        const int count = wrongPins() + 1;
        setWrongPins(count);
        return count >= kAttempts ? CKR_PIN_LOCKED : rv;
    }
    if (rv == CKR_OK)
        setWrongPins(0);
    return rv;
}

CK_RV tokenInfo(CK_SLOT_ID slot, CK_TOKEN_INFO_PTR info)
{
    const CK_RV rv = g_wrapped->C_GetTokenInfo(slot, info);
    if (rv == CKR_OK && info != nullptr) {
        const int count = wrongPins();
        if (count >= kAttempts)
            info->flags |= CKF_USER_PIN_LOCKED;
        else if (count == kAttempts - 1)
            info->flags |= CKF_USER_PIN_FINAL_TRY;
    }
    return rv;
}

// Recorded on load, before any PKCS#11 call: a process that only lists p11-kit's modules opens
// them without calling them.
__attribute__((constructor)) void recordLoad()
{
    const char* path = std::getenv("ORV_TEST_MODULE_LOADS");
    if (FILE* f = path ? std::fopen(path, "a") : nullptr) {
        std::fprintf(f, "loaded\n");
        std::fclose(f);
    }
}

} // namespace

extern "C" __attribute__((visibility("default"))) CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR list)
{
    if (list == nullptr)
        return CKR_ARGUMENTS_BAD;
    if (g_wrapped == nullptr) {
        const char* path = std::getenv("ORV_TEST_WRAPPED_MODULE");
        void* handle = path ? dlopen(path, RTLD_NOW | RTLD_LOCAL) : nullptr;
        auto get = handle ? reinterpret_cast<CK_C_GetFunctionList>(dlsym(handle, "C_GetFunctionList")) : nullptr;
        if (get == nullptr || get(&g_wrapped) != CKR_OK)
            return CKR_GENERAL_ERROR;
        g_list = *g_wrapped;
        g_list.C_Login = login;
        g_list.C_GetTokenInfo = tokenInfo;
    }
    *list = &g_list;
    return CKR_OK;
}
