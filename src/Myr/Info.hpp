// Game information read from the game's own pages: the character pane and the
// character sheet records (each field worked out from the page where it is first
// read), the password hash, and the chat-command queries; plus the printed forms
// of both records. Called by the state loading, the login flow and the script
// bridge on the thread that serves the request; records are safe to share.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gmpxx.h>

#include "Myr/Failure.hpp"
#include "Myr/PrintedValue.hpp"
#include "Myr/UtilTypes.hpp"

namespace Myr {

// What the character pane shows. Each field is computed once, where it is first
// read; a field that does not fit its rule fails at every read of it alone.
class CharpaneInfo {
public:
    CharpaneInfo();  // "" and zeros
    CharpaneInfo(Lazy<std::string> charName, Lazy<mpz_class> turnsplayed, Lazy<mpz_class> turnsthisrun,
                 Lazy<mpz_class> rollover)
        : charName_(std::move(charName)),
          turnsplayed_(std::move(turnsplayed)),
          turnsthisrun_(std::move(turnsthisrun)),
          rollover_(std::move(rollover)) {}

    const std::string& charName() const { return charName_.get(); }
    const mpz_class& turnsplayed() const { return turnsplayed_.get(); }
    const mpz_class& turnsthisrun() const { return turnsthisrun_.get(); }
    const mpz_class& rollover() const { return rollover_.get(); }

    friend bool operator==(const CharpaneInfo& a, const CharpaneInfo& b);

private:
    Lazy<std::string> charName_;
    Lazy<mpz_class> turnsplayed_, turnsthisrun_, rollover_;
};

// What the character sheet shows; fields as in CharpaneInfo.
class CharsheetInfo {
public:
    CharsheetInfo();  // zeros and nothing
    CharsheetInfo(Lazy<mpz_class> ascensionNumber, Lazy<std::pair<mpz_class, mpz_class>> days,
                  Lazy<std::optional<std::string>> moonSign, Lazy<std::optional<std::string>> path)
        : ascensionNumber_(std::move(ascensionNumber)),
          days_(std::move(days)),
          moonSign_(std::move(moonSign)),
          path_(std::move(path)) {}

    const mpz_class& ascensionNumber() const { return ascensionNumber_.get(); }
    const mpz_class& dayTotal() const { return days_.get().first; }
    const mpz_class& dayThisRun() const { return days_.get().second; }
    const std::optional<std::string>& moonSign() const { return moonSign_.get(); }
    const std::optional<std::string>& path() const { return path_.get(); }

    friend bool operator==(const CharsheetInfo& a, const CharsheetInfo& b);

private:
    Lazy<mpz_class> ascensionNumber_;
    Lazy<std::pair<mpz_class, mpz_class>> days_;  // (total, this run): one decision over the day rows
    Lazy<std::optional<std::string>> moonSign_, path_;
};

// The records from their field values.
CharpaneInfo ChrpInf(std::string charName, mpz_class turnsplayed, mpz_class turnsthisrun, mpz_class rollover);
CharsheetInfo ChrsInf(mpz_class ascensionNumber, mpz_class dayTotal, mpz_class dayThisRun,
                      std::optional<std::string> moonSign, std::optional<std::string> path);

// The records from page texts (the fields are read from the text when used).
CharpaneInfo parseCharpane(const std::string& page);
CharsheetInfo parseCharsheet(const std::string& page);

// Fetch "/charpane.php" or "/charsheet.php" through the handle (checked
// retrieval; its failures pass unchanged) and give the record.
CharpaneInfo getCharpaneInfo(const RefType& ref);
CharsheetInfo getCharsheetInfo(const RefType& ref);
// The password hash the pane declares, from a fetch of its own; "?" (with the
// diagnostic line) unless the pane declares exactly one in lower-case hex.
std::string getPwdHash(const RefType& ref);
// The word quoted in one effect's description page, or "?".
std::string getEffectWord(const RefType& ref);

// Chat-command queries: each fetches the password hash, then sends one command.
std::optional<mpz_class> getPlayerId(const std::string& playerName, const RefType& ref);
mpz_class chatCount(const std::string& item, const RefType& ref);
std::optional<mpz_class> chatOutfit(const std::string& outfitName, const RefType& ref);
// The address of a chat command: "/submitnewchat.php?" with pwd and graf.
std::string chatCommandAddress(const std::string& pwdHash, const std::string& command);

// ---- the generic description of CharpaneInfo --------------------------------------

struct ConstructorDescriptor {
    const char* name;
    int index;
    bool prefix;
    std::vector<const char*> labels;
};
struct TypeDescriptor {
    const char* name;
    std::vector<ConstructorDescriptor> constructors;
};
const TypeDescriptor& charpaneInfoType();  // "Myr.Info.CharpaneInfo" with its one constructor "ChrpInf"
const char* charpaneInfoTypeName();        // "Myr.Info.CharpaneInfo"
// Presents the members in order: visit(label, value) for each.
template <typename F>
void visitMembers(const CharpaneInfo& r, F&& visit) {
    visit("charName", r.charName());
    visit("turnsplayed", r.turnsplayed());
    visit("turnsthisrun", r.turnsthisrun());
    visit("rollover", r.rollover());
}

// ---- printed forms ------------------------------------------------------------------

template <>
struct PrintedForm<CharpaneInfo> {
    static void print(std::string& out, const CharpaneInfo& v, Position pos);
    static bool read(ValueReader& in, CharpaneInfo& v, Position pos);
    static std::string typeName() { return "CharpaneInfo"; }
};
template <>
struct PrintedForm<CharsheetInfo> {
    static void print(std::string& out, const CharsheetInfo& v, Position pos);
    static bool read(ValueReader& in, CharsheetInfo& v, Position pos);
    static std::string typeName() { return "CharsheetInfo"; }
};

}  // namespace Myr
