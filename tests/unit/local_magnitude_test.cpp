/*
 * Checks the path from a StationXML response to a local magnitude. A document with two channels is
 * read into channel responses, synthetic waves are packed into an event by wave_train_event, and
 * measure_local_magnitude works on both together. The expected magnitude is computed separately
 * from the ground motion, the Wood-Anderson gain and the distance correction. The geophone's gain
 * scales the counts going in and is divided out again by the measurement, so only the assumed
 * ground velocity should remain.
 */
#include "local_magnitude.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstring>
#include <string>

#include "recording/records.h"
#include "stationxml.h"
#include "test_support.h"

namespace {

using qkexport::channel_response;

// A 1 Hz geophone behind a digitizer: 1e9 counts per m/s at 5 Hz; and an
// accelerometer of 4e5 counts per m/s^2 with its poles in Hz.
const char* const station_xml = R"(<?xml version="1.0" encoding="UTF-8"?>
<FDSNStationXML xmlns="http://www.fdsn.org/xml/station/1" schemaVersion="1.2">
  <Source>test</Source>
  <Created>2020-10-01T00:00:00</Created>
  <Network code="CI">
    <Station code="TEST">
      <Latitude>33.0</Latitude><Longitude>-115.5</Longitude><Elevation>10</Elevation>
      <Channel code="EHZ" locationCode="">
        <Latitude>33.0</Latitude><Longitude>-115.5</Longitude><Elevation>10</Elevation><Depth>0</Depth>
        <Response>
          <InstrumentSensitivity>
            <Value>1e9</Value><Frequency>5</Frequency>
            <InputUnits><Name>M/S</Name></InputUnits><OutputUnits><Name>COUNTS</Name></OutputUnits>
          </InstrumentSensitivity>
          <Stage number="1">
            <PolesZeros>
              <InputUnits><Name>M/S</Name></InputUnits><OutputUnits><Name>V</Name></OutputUnits>
              <PzTransferFunctionType>LAPLACE (RADIANS/SECOND)</PzTransferFunctionType>
              <NormalizationFactor>1</NormalizationFactor><NormalizationFrequency>5</NormalizationFrequency>
              <Zero number="0"><Real>0</Real><Imaginary>0</Imaginary></Zero>
              <Zero number="1"><Real>0</Real><Imaginary>0</Imaginary></Zero>
              <Pole number="0"><Real>-4.443</Real><Imaginary>4.443</Imaginary></Pole>
              <Pole number="1"><Real>-4.443</Real><Imaginary>-4.443</Imaginary></Pole>
            </PolesZeros>
            <StageGain><Value>30</Value><Frequency>5</Frequency></StageGain>
          </Stage>
        </Response>
      </Channel>
      <Channel code="HNE" locationCode="00">
        <Latitude>33.0</Latitude><Longitude>-115.5</Longitude><Elevation>10</Elevation><Depth>0</Depth>
        <Response>
          <InstrumentSensitivity>
            <Value>4e5</Value><Frequency>1</Frequency>
            <InputUnits><Name>m/s**2</Name></InputUnits><OutputUnits><Name>COUNTS</Name></OutputUnits>
          </InstrumentSensitivity>
          <Stage number="1">
            <PolesZeros>
              <InputUnits><Name>M/S**2</Name></InputUnits><OutputUnits><Name>V</Name></OutputUnits>
              <PzTransferFunctionType>LAPLACE (HERTZ)</PzTransferFunctionType>
              <NormalizationFactor>1</NormalizationFactor><NormalizationFrequency>1</NormalizationFrequency>
              <Pole number="0"><Real>-50</Real><Imaginary>0</Imaginary></Pole>
            </PolesZeros>
          </Stage>
        </Response>
      </Channel>
    </Station>
  </Network>
</FDSNStationXML>
)";

TEST(StationXml, ResponsesGiveCountsPerGroundVelocity) {
    testing_support::scratch_directory scratch;
    testing_support::write_file(scratch.file("stations.xml"), station_xml);
    const std::vector<channel_response> responses = qkexport::read_stationxml(scratch.file("stations.xml"));
    // Responses come in document order, which the indices below rely on.
    ASSERT_EQ(responses.size(), 2U);
    const channel_response& geophone = responses[0];
    EXPECT_EQ(geophone.network + "." + geophone.station + "." + geophone.channel, "CI.TEST.EHZ");
    // The instrument sensitivity sets the scale at its own frequency, not the stage gain of 30.
    // The poles have a modulus of hypot(4.443, 4.443) = 6.283 rad/s, which is 1 Hz, so 5 Hz lies
    // on the flat part.
    EXPECT_NEAR(std::abs(geophone.velocity_response(5.0)), 1e9, 1.0);
    // Two zeros at 0 and the corner at 1 Hz: 20 dB a decade down below it.
    EXPECT_NEAR(std::abs(geophone.velocity_response(0.1)) / 1e9, 0.01, 0.001);
    const channel_response& accelerometer = responses[1];
    EXPECT_EQ(accelerometer.location, "00");
    // An acceleration is the velocity times 2 pi f, so at 1 Hz the 4e5 counts per m/s^2 become
    // about 2.51e6 counts per m/s. The poles of this channel are in hertz and those of the
    // geophone in radians per second; both must end up on the same scale.
    EXPECT_NEAR(std::abs(accelerometer.velocity_response(1.0)), 4e5 * 2.0 * M_PI, 1.0);
    // Its pole at 50 Hz has taken 1.9 % off at 10 Hz.
    EXPECT_NEAR(std::abs(accelerometer.velocity_response(10.0)), 4e5 * 20.0 * M_PI * std::hypot(1.0, 50.0) / std::hypot(10.0, 50.0), 1.0);

    // The ten characters replaced are exactly "<Value>1e9", so only the geophone's sensitivity
    // becomes unreadable and the document stays well-formed.
    testing_support::write_file(scratch.file("bad.xml"), std::string(station_xml).replace(
                                                             std::string(station_xml).find("<Value>1e9"), 10, "<Value>x"));
    try {
        qkexport::read_stationxml(scratch.file("bad.xml"));
        ADD_FAILURE() << "accepted";
    } catch (const qkexport::export_error& e) {
        // The location code of this channel is empty, which leaves two dots in a row in its name.
        EXPECT_EQ(std::string(e.what()),
                  "StationXML " + scratch.file("bad.xml") + ": CI.TEST..EHZ sensitivity \"x\" is not a number");
    }
    testing_support::write_file(scratch.file("text.xml"), "not XML at all");
    EXPECT_THROW(qkexport::read_stationxml(scratch.file("text.xml")), qkexport::export_error);
}

TEST(LocalMagnitude, DistanceCorrectionIsHuttonAndBoore) {
    EXPECT_NEAR(qkexport::hutton_boore_magnitude(1.0, 100.0), 3.0, 1e-12);  // the definition's anchor
    // 10 mm at 17 km: log10(10) + 3 = 4, less 0.854 and 0.157 for the distance, gives about 2.989.
    EXPECT_NEAR(qkexport::hutton_boore_magnitude(10.0, 17.0), 4.0 + 1.110 * std::log10(0.17) + 0.00189 * -83.0, 1e-12);
}

// An event file's single channel at CI.TEST, Z, 100 samples per second from
// 1000 s: counts(envelope, t), t in s from 12 s on, under a half-sine envelope
// from 12 s to 18 s (zero elsewhere).
template <typename Wave>
qkexport::event_data wave_train_event(Wave counts) {
    qkexport::channel_data channel;
    channel.station.latitude = 33.0;
    channel.station.longitude = -115.5;
    // The codes are copied as bytes with their padding zeros. They match CI.TEST of the station
    // document, and component Z selects EHZ there, not HNE.
    std::memcpy(channel.station.id.network, "CI\0\0", 4);
    std::memcpy(channel.station.id.station, "TEST\0", 5);
    channel.station.id.component = 'Z';
    qkexport::trace_run run;
    run.start = 1000.0;
    run.rate = 100.0;
    // 4000 samples make 40 s, so t runs from -12 to 27.99 and the wave starts at sample 1200, with
    // quiet before and after it.
    for (int k = 0; k < 4000; ++k) {
        const double t = k / 100.0 - 12.0;
        // The envelope rises from 0 to 1 at t = 3 and falls back to 0 at 6, so the wave starts and
        // stops without a step.
        const double envelope = t > 0.0 && t < 6.0 ? std::sin(M_PI * t / 6.0) : 0.0;
        run.samples.push_back(static_cast<int32_t>(std::lround(counts(envelope, t))));
    }
    channel.runs.push_back(run);
    qkexport::event_data event;
    event.channels.push_back(channel);
    return event;
}

// An event file's contents: one channel per station at 100 per second whose
// counts are a ground velocity wave train seen through the geophone above.
TEST(LocalMagnitude, KnownGroundMotionThroughAKnownResponseGivesItsMagnitude) {
    testing_support::scratch_directory scratch;
    testing_support::write_file(scratch.file("stations.xml"), station_xml);
    const std::vector<channel_response> responses = qkexport::read_stationxml(scratch.file("stations.xml"));
    const double frequency = 4.0;
    const double w = 2.0 * M_PI * frequency;
    // The Wood-Anderson seismometer has a natural period of 0.8 s. Its damping of 0.7 and its
    // magnification of 2080 appear in the gain below, which is about 2074 at 4 Hz, as this lies
    // well above the natural frequency.
    const double w0 = 2.0 * M_PI / 0.8;
    const double gain = std::abs(responses[0].velocity_response(frequency));
    // The Wood-Anderson trace of a displacement of amplitude V0 / w at 4 Hz.
    const double wa_gain = 2080.0 * w * w / std::abs(std::complex<double>(w0 * w0 - w * w, 2.0 * 0.7 * w0 * w));
    // With a gain near 1e9 the peaks are about 100, 1000 and 10000 counts. Each step must add one
    // unit of magnitude, and at the smallest one the rounding to whole counts weighs most.
    for (double velocity : {1e-7, 1e-6, 1e-5}) {
        const qkexport::event_data event =
            wave_train_event([&](double envelope, double t) { return gain * velocity * envelope * std::sin(w * t); });
        qkexport::magnitude_source source;
        source.latitude = 33.27;  // 30 km north
        source.longitude = -115.5;
        source.depth = 8.0;
        // The onset is absolute: the run starts at 1000 s and the wave 12 s later.
        source.onsets = {1012.0};
        const qkexport::local_magnitude ml = qkexport::measure_local_magnitude(event, responses, source);
        ASSERT_TRUE(ml.known);
        ASSERT_EQ(ml.stations.size(), 1U);
        const double r = ml.stations[0].distance_km;
        // The distance runs to the hypocentre: 0.27 degrees of latitude are 30.02 km, and with the
        // depth of 8 km this gives about 31.07 km.
        EXPECT_NEAR(r, std::hypot(30.02, 8.0), 0.1);
        // Velocity over w is the displacement in metres, and the factor 1000 turns the trace
        // amplitude into millimetres. For 1e-6 m/s this is about 0.0825 mm, a magnitude near 1.22.
        const double truth = qkexport::hutton_boore_magnitude(velocity / w * wa_gain * 1000.0, r);
        EXPECT_NEAR(ml.magnitude, truth, 0.2) << velocity;
        EXPECT_NEAR(ml.magnitude, truth, 0.05) << velocity;
    }
}

// A trace cut off at a board's full scale understates the ground motion: it
// gives no station magnitude, while the same wave within the range does.
TEST(LocalMagnitude, ClippedTraceGivesNoStationMagnitude) {
    testing_support::scratch_directory scratch;
    testing_support::write_file(scratch.file("stations.xml"), station_xml);
    const std::vector<channel_response> responses = qkexport::read_stationxml(scratch.file("stations.xml"));
    struct clip_case {
        double peak;        // counts of the wave
        double full_scale;  // counts the board reaches either side
        bool measured;
    };
    // The peak of 6000 appears with both ranges: it is cut at 2047 and fits within 32767. So size
    // alone does not decide the outcome.
    const clip_case cases[] = {{1500.0, 2047.0, true}, {6000.0, 2047.0, false}, {6000.0, 32767.0, true},
                               {60000.0, 32767.0, false}};
    for (const clip_case& c : cases) {
        SCOPED_TRACE(c.peak);
        const qkexport::event_data event = wave_train_event([&](double envelope, double t) {
            // The range is that of a signed code, with one more count below zero than above: -2048
            // to 2047. The event is not given the full scale, so the measurement has to recognise
            // the clipping from the samples.
            return std::clamp(c.peak * envelope * std::sin(8.0 * M_PI * t), -c.full_scale - 1.0, c.full_scale);
        });
        qkexport::magnitude_source source;
        source.latitude = 33.27;
        source.longitude = -115.5;
        source.onsets = {1012.0};
        EXPECT_EQ(qkexport::measure_local_magnitude(event, responses, source).known, c.measured);
    }
}

}  // namespace
