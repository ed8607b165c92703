// Stores a 2,000-row configuration the way a push from Central does
// (decode, convert, one transaction) and prints the time beside references
// measured in the same run.

#include "Config.h"
#include "CommandManager.h"
#include "PacketCodec.h"
#include "ApplicationDir.h"
#include "Settings.h"
#include "svc.pb.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QTextStream>

#include <algorithm>
#include <functional>

namespace {

// Each of the four tables (DVRs, streams, IOs, doors) gets 500 rows, 4 × 500 = 2,000, and the
// floor reference inserts the same total into one table.
constexpr int RowsPerTable = 500;
// median() sorts five times and returns index 5 / 2 = 2, the third.
constexpr int Runs = 5;

// Ids line up across tables: DVR i, stream i and IO i on DVR i, door i on IO i, so every reference
// points at a row of the same packet; stream type cycles 0..7 through i % 8.
QByteArray configurationPacket(const QString &clientId)
{
    Packet packet;
    packet.set_client_id(clientId.toStdString());
    SystemData *data = packet.mutable_data();
    for (int i = 1; i <= RowsPerTable; ++i) {
        DVR *dvr = data->add_dvrs();
        dvr->set_id(i);
        dvr->set_name("DVR " + std::to_string(i));
        dvr->set_ip("127.0.0.1");
        dvr->set_user("admin");
        dvr->set_password("secret");
        Stream *stream = data->add_streams();
        stream->set_id(i);
        stream->set_name("Stream " + std::to_string(i));
        stream->set_dvr_id(i);
        stream->set_in_port(80);
        stream->set_out_port(8090);
        stream->set_channels(R"(["1","2","3","4"])");
        stream->set_type(i % 8);
        IO *io = data->add_ios();
        io->set_id(i);
        io->set_name("IO " + std::to_string(i));
        io->set_dvr_id(i);
        io->set_enabled(true);
        Door *door = data->add_doors();
        door->set_id(i);
        door->set_name("Door " + std::to_string(i));
        door->set_io_id(i);
        door->set_delay(5);
    }
    return PacketCodec::encode(packet);
}

// Median of the runs, in milliseconds.
double median(const std::function<void()> &run)
{
    QList<double> times;
    for (int i = 0; i < Runs; ++i) {
        QElapsedTimer clock;
        clock.start();
        run();
        // Nanoseconds over 1e6 keep a fraction, e.g. 12,345,678 ns gives 12.345678 ms.
        times << clock.nsecsElapsed() / 1e6;
    }
    std::sort(times.begin(), times.end());
    return times.at(Runs / 2);
}

void quiet(QtMsgType, const QMessageLogContext &, const QString &) {}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    // The pattern's XXXXXX is filled in by QTemporaryDir, and the folder is removed when `dir`
    // goes out of scope at the end of main.
    QTemporaryDir dir(QDir::currentPath() + QStringLiteral("/.bench-central-store-XXXXXX"));
    if (!dir.isValid()) {
        QTextStream(stderr) << "central-store: can't create a temporary folder" << Qt::endl;
        return 1;
    }
    // From here on every Qt message is dropped, so logging during the timed runs adds neither time
    // nor output.
    qInstallMessageHandler(quiet);
    // This is set before Settings::instance() is first called on the next line.
    ApplicationDir::set(dir.path());
    Settings &settings = Settings::instance();
    // The packet below is built with the same id, so the pushed packet names this instance's own
    // id.
    Config::instance().id = QStringLiteral("bench");
    const QByteArray packet = configurationPacket(QStringLiteral("bench"));
    CommandManager manager;

    // What a push costs: decode, convert, replace the stored site in one transaction.
    const double push = median([&] { manager.handleTopicMessage("services", packet); });

    // Reference 1: the same rows, each committed on its own.
    Packet decoded;
    // Decoding happens once outside the timed runs, so reference 1 times only the conversion and
    // the inserts; it copies just id and name.
    PacketCodec::decode(packet, &decoded);
    const double rowByRow = median([&] {
        // Each of the five runs starts from emptied tables, as the push replaces the stored site.
        settings.cleanData();
        for (const DVR &m : decoded.data().dvrs()) {
            DVRInfo dvr;
            dvr.id = m.id();
            dvr.name = QString::fromStdString(m.name());
            settings.insertDVR(dvr);
        }
        for (const Stream &m : decoded.data().streams()) {
            StreamInfo stream;
            stream.id = m.id();
            stream.name = QString::fromStdString(m.name());
            settings.insertStream(stream);
        }
        for (const IO &m : decoded.data().ios()) {
            IOInfo io;
            io.id = m.id();
            io.name = QString::fromStdString(m.name());
            settings.insertIO(io);
        }
        for (const Door &m : decoded.data().doors()) {
            DoorInfo door;
            door.id = m.id();
            door.name = QString::fromStdString(m.name());
            settings.insertDoor(door);
        }
    });

    // Reference 2: the floor, one prepared statement reused in one transaction.
    const double floor = median([&] {
        // This uses the default connection, inside one transaction committed after all 2,000 rows.
        QSqlDatabase db = QSqlDatabase::database();
        db.transaction();
        QSqlQuery wipe;
        // The wipe lies inside the transaction, so ids 1..2000 never collide with the previous
        // run's rows.
        wipe.exec(QStringLiteral("DELETE FROM `ioDoors`"));
        QSqlQuery insert;
        // Only id, name and ioId are bound; the pins, delay and ncno are literal zeros.
        insert.prepare(QStringLiteral("INSERT INTO `ioDoors`(`id`, `name`, `ioId`, `inPin`, `outPin`, `delay`, `ncno`) "
                                      "VALUES (?, ?, ?, 0, 0, 0, 0)"));
        for (int i = 1; i <= 4 * RowsPerTable; ++i) {
            insert.bindValue(0, i);
            insert.bindValue(1, QStringLiteral("Door %1").arg(i));
            insert.bindValue(2, i);
            insert.exec();
        }
        db.commit();
    });

    QTextStream out(stdout);
    // Fixed notation with one decimal, e.g. 12.345 prints as 12.3.
    out.setRealNumberPrecision(1);
    out.setRealNumberNotation(QTextStream::FixedNotation);
    // Both ratios divide medians, e.g. 400 ms row by row over a 20 ms push prints 20.0x, and a 20
    // ms push over a 5 ms floor prints 4.0x.
    out << "store a pushed 2,000-row configuration: " << push << " ms (median of " << Runs << ")\n"
        << "  reference, rows committed one by one:  " << rowByRow << " ms  -> push is " << rowByRow / push
        << "x faster\n"
        << "  reference, bare inserts in one transaction: " << floor << " ms  -> push costs " << push / floor
        << "x the floor\n";
    return 0;
}
