/*
 * Implements two commands that turn configuration text into a checked Config, and declares them
 * for the command registry. Both find the input, load environment files, decode strictly and end
 * in orvak::Validate, but in different orders. Adapting prints the adapter's JSON first and checks
 * it only on request, while validating prints one line after all checks pass. Each failure returns
 * status 1 with its error, which WrapCommandFunc hands back to the parser. The flag names read by
 * the functions must match those declared in the SetupFunc lambdas.
 */
#include "cmd/config_tools.h"

#include <memory>
#include <ostream>
#include <string>

#include "cmd/load_config.h"
#include "core/context.h"
#include "core/logging.h"
#include "core/orvak.h"
#include "orvakconfig/configadapters.h"
#include "platform/cli/command.h"
#include "platform/json/writer.h"

namespace orvak::orvakcmd {

namespace {

constexpr std::string_view kNoInputFile =
    "input file required when there is no Orvakfile in current directory (use --config flag)";

// Strict decoding: a member the configuration does not know is an error.
Result<std::shared_ptr<Config>> DecodeConfig(std::string_view json_text) {
  auto cfg = std::make_shared<Config>();
  if (Error err = StrictUnmarshalJSON(json_text, *cfg)) return Fail(Wrapf(err, "decoding config: {}", err));
  return cfg;
}

}  // namespace

std::pair<int, Error> cmdAdaptConfig(const Flags& flags) {
  const Logger log = Log();
  // The input is looked up before the environment files, so a missing input is reported even when
  // an environment file could not be read either.
  Result<std::string> input = configFileWithRespectToDefault(&log, flags.String("config"));
  if (!input) return {1, input.error()};
  if (input->empty()) return {1, Error::New(std::string(kNoInputFile))};
  if (Error err = handleEnvFileFlag(flags)) return {1, err};

  const std::string adapter_name = flags.String("adapter");
  // The flag defaults to orvakfile, so the name is empty only when it was given as empty.
  if (adapter_name.empty()) {
    return {1, Error::New("adapter name is required (use --adapt flag or leave unspecified for default)")};
  }
  std::shared_ptr<orvakconfig::Adapter> adapter = orvakconfig::GetAdapter(adapter_name);
  if (!adapter) return {1, Errorf("unrecognized config adapter: {}", adapter_name)};

  Result<std::string> body = *input == "-" ? ReadAllStdin() : ReadWholeFile(*input);
  if (!body) return {1, Wrapf(body.error(), "reading input file: {}", body.error())};

  // The adapter gets the path as given, so its warnings can name the file; for stdin that is "-".
  orvakconfig::AdapterOptions options{{"filename", *input}};
  orvakconfig::AdaptResult adapted = adapter->Adapt(*body, &options);
  if (adapted.err) return {1, adapted.err};

  // Indenting goes into a separate string, so adapted.json stays as the adapter gave it for the
  // decoding below.
  std::string printed = adapted.json;
  if (flags.Bool("pretty")) {
    std::string indented;
    if (Error err = json::Indent(adapted.json, indented, "", "\t")) return {1, err};
    printed = std::move(indented);
  }
  std::ostream& out = flags.Parser().Out();
  out << printed << '\n';
  // Flushed before the warnings are logged, so that buffered JSON does not trail them when both
  // reach one terminal.
  out.flush();

  // Warnings only after the output, so that they never stand in its place.
  const Logger adapter_log = Log().Named(adapter_name);
  for (const orvakconfig::Warning& w : adapted.warnings) {
    // Directive "site" with message "note" is logged as "site: note"; without a directive the
    // message stands alone.
    std::string msg = w.Directive.empty() ? w.Message : fmt::format("{}: {}", w.Directive, w.Message);
    adapter_log.Warn(msg, {String("file", w.File), Int("line", w.Line)});
  }

  if (!flags.Bool("validate")) return {0, Error()};
  // The adapter's output as it is: no `@id` member is removed here.
  Result<std::shared_ptr<Config>> cfg = DecodeConfig(adapted.json);
  if (!cfg) return {1, cfg.error()};
  if (Error err = ::orvak::Validate(*cfg)) return {1, Wrapf(err, "validation: {}", err)};
  return {0, Error()};
}

std::pair<int, Error> cmdValidateConfig(const Flags& flags) {
  // Environment files come first here, so their variables are set before the lookup, the adapter
  // and the modules run, and a bad file is reported before a missing input.
  if (Error err = handleEnvFileFlag(flags)) return {1, err};
  const Logger log = Log();
  Result<std::string> input = configFileWithRespectToDefault(&log, flags.String("config"));
  if (!input) return {1, input.error()};
  if (input->empty()) return {1, Error::New(std::string(kNoInputFile))};

  Result<LoadedConfig> loaded = LoadConfig(*input, flags.String("adapter"));
  if (!loaded) return {1, loaded.error()};
  // Strict decoding would refuse "@id" members, so they are stripped first; a file holding {"@id":
  // "top"} can pass here and still fail under adapt --validate.
  Result<std::string> stripped = RemoveMetaFields(loaded->config);
  if (!stripped) return {1, Wrapf(stripped.error(), "decoding config: {}", stripped.error())};
  Result<std::shared_ptr<Config>> cfg = DecodeConfig(*stripped);
  if (!cfg) return {1, cfg.error()};
  if (Error err = ::orvak::Validate(*cfg)) return {1, err};

  flags.Parser().Out() << "Valid configuration\n";
  flags.Parser().Out().flush();
  return {0, Error()};
}

// Func can stay null because SetupFunc installs the run hook itself, and with SetupFunc present
// neither Func nor Flags is used. The initializers must keep the order of Command's members.
Command AdaptCommand() {
  return Command{
      .Name = "adapt",
      .Usage = "--config <path> [--adapter <name>] [--pretty] [--validate] [--envfile <path>]",
      .Short = "Adapts a configuration to Orvak's native JSON",
      .Long = R"(Turns a configuration into Orvak's native JSON and writes it to stdout;
the adapter's warnings go to stderr.

--pretty indents the JSON for reading.

--validate also checks the result as 'orvak validate' would; an invalid
result is reported on stderr and the exit status is not zero.

--envfile loads a file of KEY=VALUE environment variables into the
process first; variables already set keep their values.

With - as the path, the configuration is read from stdin.
)",
      .Flags = {},
      .Func = nullptr,
      .SetupFunc =
          [](cli::Command& cmd) {
            cli::FlagSet& f = cmd.Flags();
            f.String("config", "c", "", "Configuration file to adapt (required)");
            f.String("adapter", "a", "orvakfile", "Name of config adapter");
            f.Bool("pretty", "p", false, "Format the output for human readability");
            f.Bool("validate", "", false, "Validate the output");
            f.StringList("envfile", "", {}, "Environment file(s) to load");
            cmd.run = WrapCommandFunc(cmdAdaptConfig);
          },
  };
}

Command ValidateCommand() {
  return Command{
      .Name = "validate",
      .Usage = "--config <path> [--adapter <name>] [--envfile <path>]",
      .Short = "Tests whether a configuration file is valid",
      .Long = R"(Loads the configuration and provisions every module in it without
starting anything, so that errors of loading and provisioning show
before the configuration is put to use.

--envfile loads a file of KEY=VALUE environment variables into the
process first; variables already set keep their values.
)",
      .Flags = {},
      .Func = nullptr,
      .SetupFunc =
          [](cli::Command& cmd) {
            cli::FlagSet& f = cmd.Flags();
            f.String("config", "c", "", "Input configuration file");
            // Empty by default, unlike in adapt: without an adapter name a JSON file is loaded as
            // native configuration.
            f.String("adapter", "a", "", "Name of config adapter");
            f.StringList("envfile", "", {}, "Environment file(s) to load");
            cmd.run = WrapCommandFunc(cmdValidateConfig);
          },
  };
}

}  // namespace orvak::orvakcmd
