#pragma once

#include <QByteArray>
#include <QString>

// A CURVE key pair (Z85 text, 40 characters each).
struct CurveKeyPair
{
    QByteArray publicKey;
    QByteArray secretKey;
};

// A key pair kept in one file of its own: made once with libzmq's key pair
// function (mode 0600), never rewritten, and refused when another user owns
// it or may read it, or when its two keys do not belong together.
//
//   # comment lines
//   public-key = "<40 characters of Z85>"
//   secret-key = "<40 characters of Z85>"
class CurveKeyFile
{
public:
    // True for 40 characters of Z85 that decode to a 32-byte key.
    static bool isZ85Key(const QByteArray &text);

    // Reads the pair in path; when there is no file, makes a new pair and
    // writes it first. False with a one-line reason otherwise.
    static bool loadOrCreate(const QString &path, CurveKeyPair *pair, QString *error);

    // Reads the pair; false with a reason when missing, unsafe or malformed.
    static bool load(const QString &path, CurveKeyPair *pair, QString *error);

    // The file's text for a pair.
    static QByteArray format(const CurveKeyPair &pair);
    // The pair in a file's text; false when a key is missing, malformed, or
    // the public key is not the secret key's.
    static bool parse(const QByteArray &text, CurveKeyPair *pair, QString *error);

    // A new pair. Its public key never begins with '@', which an INI file
    // (settings.ini) may read as a type marker.
    static bool generate(CurveKeyPair *pair);
};
