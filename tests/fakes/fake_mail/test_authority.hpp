#pragma once

// A certificate authority made at test time (OpenSSL, P-256 keys), and the server certificates it issues
// for loopback peers. Nothing is read from or written to disk; every authority is new and trusted only by
// the clients a test hands its certificate to.

#include <memory>
#include <string>

namespace tolva::testing {

struct ServerCertificate {
  std::string certificate_pem;  // valid for the address 127.0.0.1 and the name "localhost"
  std::string key_pem;
};

class TestAuthority {
 public:
  explicit TestAuthority(const std::string& name = "Tolva Test Authority");
  ~TestAuthority();
  TestAuthority(const TestAuthority&) = delete;
  TestAuthority& operator=(const TestAuthority&) = delete;

  const std::string& certificate_pem() const { return certificate_pem_; }
  ServerCertificate issue_server_certificate() const;

 private:
  struct Keys;
  std::unique_ptr<Keys> keys_;
  std::string certificate_pem_;
};

}  // namespace tolva::testing
