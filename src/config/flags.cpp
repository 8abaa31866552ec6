#include "config/flags.h"

#include <cstdio>
#include <cstdlib>

namespace lxu {

FlagsParse ParseFlags(std::string_view program, const std::vector<std::string>& args) {
  FlagsParse result;
  UpdateFlag& f = result.flags;
  OptionSet set{std::string(program)};
  set.AddText("product", "产品", &f.ProductOption);
  set.AddText("url", "更新地址", &f.UpdateUrlOption);
  set.AddInt("save-count", "保留数量", &f.SaveCountOption);
  set.AddText("startup", "客户端启动", &f.StartupOption);
  set.AddInt("ipc-protocol", "IPC通讯协议", &f.IpcProtocol);
  set.AddText("ipc-contract", "IPC Contract", &f.IpcContract);
  set.AddText("version", "版本号", &f.VerOption);
  set.AddText("mac", "MAC地址", &f.MacOption);
  set.AddInt("handle", "处理方式", &f.HandleOption);
  set.AddText("scheme", "类型", &f.SchemeOption);
  set.AddText("proxy-dns", "代理地址", &f.ProxyDnsOption);
  set.AddText("user", "用户", &f.UserOption);
  set.AddSecretText("pwd", "密码", &f.PwdOption);
  set.AddInt("app-store", "应用商店", &f.AppStoreOption);
  set.AddText("skip-version", "跳过此版本", &f.SkipVersionOption);
  set.AddText("channel", "发布渠道", &f.ChannelOption);
  set.AddText("ca-file", kCaFileUsage, &f.CaFileOption);
  result.outcome = set.Parse(args);
  result.usage = set.Usage();
  return result;
}

std::vector<platform::ArgumentSpan> SecretArguments(const std::vector<std::string>& arguments) {
  // Without this, front() and begin() + 1 would be undefined on an empty list.
  if (arguments.empty()) return {};
  const std::vector<std::string> args(arguments.begin() + 1, arguments.end());
  FlagsParse parsed = ParseFlags(arguments.front(), args);
  if (parsed.outcome.status != ParseStatus::kOk) return {};
  // The parse counted from the first argument: index 1 there is index 2 here.
  for (platform::ArgumentSpan& span : parsed.outcome.secrets) ++span.index;  // past the program
  return std::move(parsed.outcome.secrets);
}

UpdateFlag ParseFlags(int argc, const char* const* argv) {
  // argv may be empty or start with null, so a fixed name stands in.
  const std::string program = argc > 0 && argv[0] != nullptr ? argv[0] : "lxupdater";
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  FlagsParse parsed = ParseFlags(program, args);
  switch (parsed.outcome.status) {
    case ParseStatus::kOk:
      break;
    case ParseStatus::kHelp:
      std::fputs(parsed.usage.c_str(), stderr);
      std::fflush(stderr);
      std::exit(0);
    case ParseStatus::kBad:
      std::fprintf(stderr, "%s\n%s", parsed.outcome.message.c_str(), parsed.usage.c_str());
      std::fflush(stderr);
      std::exit(2);
  }
  return std::move(parsed.flags);
}

}  // namespace lxu
